-- Sample model: user types for a project of directories and files. Loaded
-- after the seed by zem_dbadmin create --sample. Ids 400-499.

-- Object-version types project, dir and file, and the binding-site type slot.
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (401, '93', 946684800, 946684800, 'zem_root', 1, 0, 'IDS', 'cvtype', 'project', '1', 0, NULL, 1, 100, 0);
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (402, '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'cvtype', 'dir', '1', 0, NULL, 1, 100, 0);
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (403, '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'cvtype', 'file', '1', 0, NULL, 1, 100, 0);
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (404, '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'bstype', 'slot', '1', 0, NULL, 3, 100, 0);

-- Their sites in the lists cvtypes and bstypes, appended to each list's chain.
update bsite set has_next_bs = 411 where id = 236;
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (411, 'project', 'IDS/cvtype/project/1', 104, 21, 412);
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (412, 'dir', 'IDS/cvtype/dir/1', 104, 21, 413);
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (413, 'file', 'IDS/cvtype/file/1', 104, 21, -1);
update bsite set has_next_bs = 414 where id = 221;
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (414, 'slot', 'IDS/bstype/slot/1', 103, 21, -1);

insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 411, 401, 104, 946684800, 0, 0);
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 412, 402, 104, 946684800, 0, 0);
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 413, 403, 104, 946684800, 0, 0);
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 414, 404, 103, 946684800, 0, 0);

-- Access control of the sample library (service:serve loads it at start-up).
-- Status and transition tables: five idr_data attributes of the
-- administration object, each the text form of an array (ids 420-424).
-- Statuses: work 111 (read, write, bind, derive, private, eval), review 69
-- (read, bind, eval), released 93 (read, bind, derive, static, eval), admin
-- 71 (read, write, bind, eval), created 225; transitions submit work->review,
-- reject review->work, release review->released, reopen released->work.
insert into attrib (id, name, modify_time, textval, strval, is_attr_of, has_attype) values (420, 'status_names', 946684800, 'om6,1Ll4,workl6,reviewl8,releasedl5,adminl7,created', NULL, 110, 18);
insert into attrib (id, name, modify_time, textval, strval, is_attr_of, has_attype) values (421, 'status_codes', 946684800, 'om6,1Aa111a69a93a71a225', NULL, 110, 18);
insert into attrib (id, name, modify_time, textval, strval, is_attr_of, has_attype) values (422, 'transition_names', 946684800, 'om5,1Ll6,submitl6,rejectl7,releasel6,reopen', NULL, 110, 18);
insert into attrib (id, name, modify_time, textval, strval, is_attr_of, has_attype) values (423, 'transition_from', 946684800, 'om5,1Aa111a69a69a93', NULL, 110, 18);
insert into attrib (id, name, modify_time, textval, strval, is_attr_of, has_attype) values (424, 'transition_to', 946684800, 'om5,1Aa69a111a93a111', NULL, 110, 18);
-- The sample roles: admin and zem_admin hold bits 0-7 (zem_admin also the
-- administrator privilege 0x2000, always), user the developer bit.
update attrib set textval = '# role = privilege ...
admin = PRIVILEGE_TRADITIONAL_DEVELOPER PRIVILEGE_TRADITIONAL_COMPONENT_DEVELOPER PRIVILEGE_TRADITIONAL_TYPE_DEVELOPER PRIVILEGE_TRADITIONAL_WRITER PRIVILEGE_TRADITIONAL_TESTER PRIVILEGE_TRADITIONAL_BUILD_MGR PRIVILEGE_TRADITIONAL_KVD_MGR PRIVILEGE_TRADITIONAL_GROUP_MGR
zem_admin = PRIVILEGE_TRADITIONAL_DEVELOPER PRIVILEGE_TRADITIONAL_COMPONENT_DEVELOPER PRIVILEGE_TRADITIONAL_TYPE_DEVELOPER PRIVILEGE_TRADITIONAL_WRITER PRIVILEGE_TRADITIONAL_TESTER PRIVILEGE_TRADITIONAL_BUILD_MGR PRIVILEGE_TRADITIONAL_KVD_MGR PRIVILEGE_TRADITIONAL_GROUP_MGR
user = PRIVILEGE_TRADITIONAL_DEVELOPER', strval = '# role = privilege ...' where id = 300;
-- The rules (security_root, text, id 425): every role works and takes its
-- role; deleting an object version is for the administrator privilege, a
-- refusal audited.
insert into attrib (id, name, modify_time, textval, strval, is_attr_of, has_attype) values (425, 'security_root', 946684800, '1:*/PRIVILEGE_TRADITIONAL_ZEM_ADMIN:cv_delete::yes:always;
5:*/*:cv_delete::no:ifno:''Only an administrator deletes object versions.'';', NULL, 110, 15);

-- Type methods of the create/derive/delete sample types. Ids 450-479.
-- doc: default status work, pre_create refusing the name "refused", post_create
-- answering TRUE, nocopy not copied and cleared made anew on derive.
-- badpost: post_create answering FALSE. frozen: default status released.
-- Method values are the text form of a string holding the module's source.
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (450, '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'cvtype', 'doc', '1', 0, NULL, 1, 100, 0);
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (451, '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'cvtype', 'badpost', '1', 0, NULL, 1, 100, 0);
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (452, '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'cvtype', 'frozen', '1', 0, NULL, 1, 100, 0);
update bsite set has_next_bs = 450 where id = 413;
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (450, 'doc', 'IDS/cvtype/doc/1', 104, 21, 451);
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (451, 'badpost', 'IDS/cvtype/badpost/1', 104, 21, 452);
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (452, 'frozen', 'IDS/cvtype/frozen/1', 104, 21, -1);
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 450, 450, 104, 946684800, 0, 0);
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 451, 451, 104, 946684800, 0, 0);
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 452, 452, 104, 946684800, 0, 0);
insert into attrib (id, name, modify_time, textval, strval, is_attr_of, has_attype) values (450, 'dflt_status', 946684800, 'ol4,work', 'work', 450, 14);
insert into attrib (id, name, modify_time, textval, strval, is_attr_of, has_attype) values (451, 'no_copy_on_derive', 946684800, 'ol6,nocopy', 'nocopy', 450, 14);
insert into attrib (id, name, modify_time, textval, strval, is_attr_of, has_attype) values (452, 'clear_on_derive', 946684800, 'ol14,cleared''*absent', NULL, 450, 14);
insert into attrib (id, name, modify_time, textval, strval, is_attr_of, has_attype) values (453, 'pre_create', 946684800, 'ol274,module pre_create''*file ''Bpre_create.ids''B''*const no string ''Brefused''B''*function pre_create glob+public''*param a0 frml+val''*param a1 frml+val''*param a2 frml+val''*param a3 frml+val''*param a4 frml+val''*line 1''*    PUSH frm-3''*    EQUAL @no''*    JUMP/2 @ok''*    FRET #false''*ok:''*    FRET #true''*', NULL, 450, 17);
insert into attrib (id, name, modify_time, textval, strval, is_attr_of, has_attype) values (454, 'post_create', 946684800, 'ol115,module post_create''*file ''Bpost_create.ids''B''*function post_create glob+public''*param a0 frml+val''*line 1''*    FRET #true''*', NULL, 450, 17);
insert into attrib (id, name, modify_time, textval, strval, is_attr_of, has_attype) values (455, 'post_create', 946684800, 'ol116,module post_create''*file ''Bpost_create.ids''B''*function post_create glob+public''*param a0 frml+val''*line 1''*    FRET #false''*', NULL, 451, 17);
insert into attrib (id, name, modify_time, textval, strval, is_attr_of, has_attype) values (456, 'dflt_status', 946684800, 'ol8,released', 'released', 452, 14);

-- selfmade: a create method making version 7 and a derive method making
-- version 9 of the names given, both through the defaults. Ids 460-461.
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (460, '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'cvtype', 'selfmade', '1', 0, NULL, 1, 100, 0);
update bsite set has_next_bs = 460 where id = 452;
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (460, 'selfmade', 'IDS/cvtype/selfmade/1', 104, 21, -1);
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 460, 460, 104, 946684800, 0, 0);
insert into attrib (id, name, modify_time, textval, strval, is_attr_of, has_attype) values (460, 'create', 946684800, 'ol365,module create''*file ''Bcreate.ids''B''*tspec cv_t name=compver builtin''*const v string ''B7''B''*function create glob+public''*param a0 frml+val''*param a1 frml+val''*param a2 frml+val''*param a3 frml+val''*param a4 frml+val''*local cv loc+var tspec=cv_t''*line 1''*    PUSH #0 compver''*    PUSH frm-5''*    PUSH frm-4''*    PUSH frm-3''*    PUSH @v''*    PUSH frm-1''*    CV/88 frm0''*    POP''*    FRET frm0''*', NULL, 460, 17);
insert into attrib (id, name, modify_time, textval, strval, is_attr_of, has_attype) values (461, 'derive', 946684800, 'ol431,module derive''*file ''Bderive.ids''B''*tspec cv_t name=compver builtin''*const v string ''B9''B''*function derive glob+public''*param a0 frml+val''*param a1 frml+val''*param a2 frml+val''*param a3 frml+val''*param a4 frml+val''*param a5 frml+val''*param a6 frml+val''*local cv loc+var tspec=cv_t''*line 1''*    PUSH #0 compver''*    PUSH frm-7''*    PUSH frm-6''*    PUSH frm-5''*    PUSH frm-4''*    PUSH frm-3''*    PUSH @v''*    PUSH frm-1''*    CV/90 frm0''*    POP''*    FRET frm0''*', NULL, 460, 17);

-- gated: a binding-site type whose pre_rebind method answers a scheduler job
-- it leaves running, so a rebind at its sites waits until someone finishes
-- that job. Ids 480-489.
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (480, '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'bstype', 'gated', '1', 0, NULL, 3, 100, 0);
update bsite set has_next_bs = 480 where id = 414;
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (480, 'gated', 'IDS/bstype/gated/1', 103, 21, -1);
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 480, 480, 103, 946684800, 0, 0);
insert into attrib (id, name, modify_time, textval, strval, is_attr_of, has_attype) values (480, 'pre_rebind', 946684800, 'ol204,module pre_rebind''*file ''Bpre_rebind.ids''B''*link mk FUNC scheduler create_pseudo_job''*function pre_rebind glob+public''*param a0 frml+val''*param a1 frml+val''*param a2 frml+val''*line 1''*    FCALL/0 @mk''*    FRET stk0''*', NULL, 480, 17);
